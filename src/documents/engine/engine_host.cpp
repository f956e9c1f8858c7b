// The PDF engine host: a process of its own that binds the engine module and answers the
// program's requests (host_protocol.h), so that a hostile PDF can cost this process only.
// It limits itself before it touches any file: its address space, CPU seconds per request, no
// core files, and it dies with the program.
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine_abi.h"
#include "host_protocol.h"

namespace {

// The socket to the program; the program dups its end onto descriptor 0 when it spawns the host.
constexpr int SOCK = 0;
// Size of each error buffer handed to the module, terminating NUL included.
constexpr size_t ERR_LEN = 512;

// Functions looked up in the module by name in bind, each with the exact type of its declaration
// in engine_abi.h; all are null until bind has resolved them.
struct Api {
  decltype(&orvu_pdf_abi_version) abi_version = nullptr;
  decltype(&orvu_pdf_init) init = nullptr;
  decltype(&orvu_pdf_open) open = nullptr;
  decltype(&orvu_pdf_close) close = nullptr;
  decltype(&orvu_pdf_page_count) page_count = nullptr;
  decltype(&orvu_pdf_page_size) page_size = nullptr;
  decltype(&orvu_pdf_page_text) page_text = nullptr;
  decltype(&orvu_pdf_render) render = nullptr;
};

// Loops because send may take fewer bytes than asked; EINTR retries, and an error or zero written
// means the program's end is gone. MSG_NOSIGNAL makes a closed peer an error rather than a
// SIGPIPE.
bool write_all(const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = send(SOCK, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

// read giving 0 means the program closed the socket; that, or any error but EINTR, gives false,
// also when part of the record has arrived.
bool read_all(void* data, size_t len) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    ssize_t n = read(SOCK, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

// Each reply is one fixed orvu_pdf_reply header, reserved left zero by the value-initialisation,
// then length payload bytes; the payload is written only when there is one.
bool reply(int status, double a, double b, const void* payload, size_t len) {
  orvu_pdf_reply r{};
  r.status = status;
  r.a = a;
  r.b = b;
  r.length = len;
  return write_all(&r, sizeof r) && (len == 0 || write_all(payload, len));
}

// Status 1 with the message as payload, which the program reads as the error text.
bool fail(const std::string& text) {
  return reply(1, 0, 0, text.data(), text.size());
}

// Keeps the first name that could not be found, so the error names one function.
template <class F>
void resolve(void* handle, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  if (out == nullptr && missing.empty()) missing = name;
}

// Returns empty on success, else the reason. RTLD_NOW makes a module with unresolved symbols fail
// here rather than in the middle of a request; every function is resolved, then the interface
// version is checked, then init runs.
std::string bind(const char* module, Api& api) {
  void* handle = dlopen(module, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return why ? why : "the engine library could not be loaded";
  }
  std::string missing;
  resolve(handle, "orvu_pdf_abi_version", api.abi_version, missing);
  resolve(handle, "orvu_pdf_init", api.init, missing);
  resolve(handle, "orvu_pdf_open", api.open, missing);
  resolve(handle, "orvu_pdf_close", api.close, missing);
  resolve(handle, "orvu_pdf_page_count", api.page_count, missing);
  resolve(handle, "orvu_pdf_page_size", api.page_size, missing);
  resolve(handle, "orvu_pdf_page_text", api.page_text, missing);
  resolve(handle, "orvu_pdf_render", api.render, missing);
  if (!missing.empty()) return "missing function " + missing;
  // Checked before init, so a module of another interface never runs; a module answering 2 gives
  // "engine interface 2 where 1 is needed".
  if (api.abi_version() != ORVU_PDF_ENGINE_ABI_VERSION)
    return "engine interface " + std::to_string(api.abi_version()) + " where " +
           std::to_string(ORVU_PDF_ENGINE_ABI_VERSION) + " is needed";
  char err[ERR_LEN] = {0};
  if (api.init(err, sizeof err) != 0) return err;
  return "";
}

// RLIMIT_CPU counts the life of the process, which serves many requests: each request gets its
// budget on top of what is spent already. Past it the kernel sends SIGXCPU, which ends us.
void budget_cpu(rlim_t seconds) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Adding 1 rounds the used time up, as microseconds are dropped: 3.7 seconds spent counts as 4,
  // and a 6-second budget sets the soft limit to 10. The soft limit is then held at the hard
  // limit.
  rlim_t used = rlim_t(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1;
  rlimit l{};
  getrlimit(RLIMIT_CPU, &l);
  rlim_t soft = used + seconds;
  if (l.rlim_max != RLIM_INFINITY && soft > l.rlim_max) soft = l.rlim_max;
  l.rlim_cur = soft;
  setrlimit(RLIMIT_CPU, &l);
}

// Returns true when the program closed the socket between requests, false when a request or a
// reply could not be carried whole. Documents are kept under ids that start at 1 and are not
// reused within this host.
bool serve(Api& api, rlim_t cpu_seconds) {
  std::map<uint32_t, orvu_pdf_doc*> docs;
  uint32_t next_id = 1;
  std::vector<unsigned char> pixels;
  for (;;) {
    orvu_pdf_request q{};
    if (!read_all(&q, sizeof q)) return true;  // the program let us go
    // A payload longer than the path limit ends the host instead of being read.
    if (q.length > ORVU_PDF_HOST_MAX_PATH) return false;
    std::string payload(q.length, '\0');
    if (q.length > 0 && !read_all(payload.data(), q.length)) return false;
    // Renewed before every request, so each one gets cpu_seconds on top of what earlier requests
    // spent.
    budget_cpu(cpu_seconds);
    char err[ERR_LEN] = {0};
    // Every op but OPEN replies "no such document" for an unknown id, so a closed or never-issued
    // id never reaches the module.
    auto doc = docs.find(q.doc);
    bool sent = false;
    if (q.op == ORVU_PDF_OP_OPEN) {
      orvu_pdf_doc* d = api.open(payload.c_str(), err, sizeof err);
      if (d == nullptr) {
        sent = fail(err);
      } else {
        uint32_t id = next_id++;
        docs[id] = d;
        // The id goes back in a and the page count in b, both as doubles.
        sent = reply(0, id, api.page_count(d), nullptr, 0);
      }
    } else if (doc == docs.end()) {
      sent = fail("no such document");
    } else if (q.op == ORVU_PDF_OP_CLOSE) {
      api.close(doc->second);
      docs.erase(doc);
      sent = reply(0, 0, 0, nullptr, 0);
    } else if (q.op == ORVU_PDF_OP_SIZE) {
      double w = 0, h = 0;
      sent = api.page_size(doc->second, q.index, &w, &h, err, sizeof err) == 0
                 ? reply(0, w, h, nullptr, 0)
                 : fail(err);
    } else if (q.op == ORVU_PDF_OP_TEXT) {
      std::string text;
      // A lambda without captures converts to the plain C function pointer the ABI needs; the
      // string arrives through ctx, and assign replaces it on the sink's one call.
      auto sink = [](void* ctx, const char* utf8, size_t len) {
        static_cast<std::string*>(ctx)->assign(utf8, len);
      };
      sent = api.page_text(doc->second, q.index, sink, &text, err, sizeof err) == 0
                 ? reply(0, 0, 0, text.data(), text.size())
                 : fail(err);
    } else if (q.op == ORVU_PDF_OP_RENDER) {
      // Checked before the buffer is sized, since a negative width or height cast to size_t would
      // give a huge size.
      if (q.width <= 0 || q.height <= 0) {
        sent = fail("empty picture");
      } else {
        // Zeroed buffer of width * height * 4 bytes, computed in size_t; 1000 x 1414 gives
        // 5,656,000 bytes.
        pixels.assign(size_t(q.width) * size_t(q.height) * 4, 0);
        sent =
            api.render(doc->second, q.index, q.width, q.height, pixels.data(), err, sizeof err) == 0
                ? reply(0, 0, 0, pixels.data(), pixels.size())
                : fail(err);
        pixels = {};
      }
    } else {
      sent = fail("unknown request");
    }
    // A reply that could not be written ends serving.
    if (!sent) return false;
  }
}

}  // namespace

// Arguments as host_protocol.h lists them; the wrong count exits with 2 and sends no reply.
int main(int argc, char** argv) {
  if (argc != 5) return 2;
  pid_t parent = static_cast<pid_t>(std::strtol(argv[4], nullptr, 10));
  // Set before the parent check: if the program ended before this line, the host has a new parent
  // and leaves; after the check, the kernel kills the host when the program ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return 0;
  // Whatever else the program had open stays with the program.
  close_range(3, ~0U, 0);
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  // 0 sets no address-space limit; so does text strtoull cannot read, which gives 0.
  rlim_t memory = std::strtoull(argv[2], nullptr, 10);
  if (memory > 0) {
    rlimit as{memory, memory};
    setrlimit(RLIMIT_AS, &as);
  }
  rlim_t cpu = std::strtoull(argv[3], nullptr, 10);
  Api api;
  // Bound after the limits are set, so loading the module and its init run under them too.
  std::string why = bind(argv[1], api);
  if (!why.empty()) {
    // The bind failure is the host's opening reply.
    fail(why);
    return 1;
  }
  // The opening reply with status 0 says the module is ready; a CPU budget of 0 is raised to 1
  // second.
  if (!reply(0, 0, 0, nullptr, 0)) return 1;
  return serve(api, cpu == 0 ? 1 : cpu) ? 0 : 1;
}
