// The runner page's logic: loads the Python runtime, reports that it is ready, and runs one job
// at a time with its input files, collecting output, the value or error, and the figures.
// Every message to the back end is a navigation to the report host, which the back end
// intercepts. Kept free of page globals so that it can be tested outside a browser.

export const MAX_TEXT = 20000;
export const MAX_FIGURES = 4;
export const MAX_FIGURE = 300000;
export const MAX_RESULT = 4000;
export const MAX_ERROR = 3000;
export const MAX_FATAL = 500;
export const REPORT_BASE = 'https://runner-report.invalid/report?r=';
export const UNENCODABLE = 'the result could not be sent back: it held text that cannot be encoded';
const QUIET = { messageCallback() {}, errorCallback() {} };

// The report address of a record; a record that cannot be encoded (a lone surrogate) becomes
// one with its token and the reason, so that the waiting job still ends with an answer.
// JSON.stringify escapes a lone surrogate instead of failing, and such an escape is not JSON
// that the back end accepts: every text is put through the encoding to find one.
function encodable(key, value) {
  if (typeof value === 'string') encodeURIComponent(value);
  return value;
}

export function reportAddress(record) {
  try {
    return REPORT_BASE + encodeURIComponent(JSON.stringify(record, encodable));
  } catch (e) {
    return REPORT_BASE + encodeURIComponent(JSON.stringify({ token: record.token, error: UNENCODABLE }));
  }
}

// A fetch that the content-security policy refuses never settles in WebKit, so a calculation
// would wait until it ran out of time: refuse everything outside the base folder at once.
export function guardFetch(original, base) {
  return function fetch(resource, init) {
    const asked = resource && typeof resource === 'object' && 'url' in resource ? resource.url : String(resource);
    let address = null;
    try {
      address = new URL(asked, base);
    } catch (e) {
      address = null;
    }
    if (address && address.href.startsWith(base)) return original(resource, init);
    const where = address ? address.origin : 'that address';
    return Promise.reject(new TypeError('calculations in Orvu have no network access (' + where + ')'));
  };
}

export function clipText(text) {
  return text.length > MAX_TEXT ? text.slice(0, MAX_TEXT) + '\n... (cut)' : text;
}

export function clipError(message) {
  return message.length > MAX_ERROR ? '...' + message.slice(-MAX_ERROR) : message;
}

// Too large figures take no place among the kept ones.
export function pickFigures(all) {
  const figures = all.filter((f) => f.length <= MAX_FIGURE).slice(0, MAX_FIGURES);
  return { figures, figures_dropped: all.length - figures.length };
}

function messageOf(e) {
  return e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e);
}

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

const FIGURES_PY = `
import base64, io
import matplotlib.pyplot as _plt
_out = []
for _n in _plt.get_fignums():
    _buf = io.BytesIO()
    _plt.figure(_n).savefig(_buf, format='png', dpi=90, bbox_inches='tight')
    _out.append(base64.b64encode(_buf.getvalue()).decode('ascii'))
_plt.close('all')
_out
`;

// The job runner that the back end calls as window.__orvuRun(job).
export function makeRun({ pyodide, report, now }) {
  return async function run(job) {
    const record = { token: job.token };
    let stdout = '';
    let stderr = '';
    pyodide.setStdout({ batched: (line) => { if (stdout.length <= MAX_TEXT) stdout += line + '\n'; } });
    pyodide.setStderr({ batched: (line) => { if (stderr.length <= MAX_TEXT) stderr += line + '\n'; } });
    const started = now();
    const written = [];
    let globals = null;
    try {
      try {
        pyodide.FS.mkdir('/data');
      } catch (e) {
        // already there
      }
      for (const file of Array.isArray(job.files) ? job.files : []) {
        const path = '/data/' + file.name;
        pyodide.FS.writeFile(path, decodeBase64(file.data));
        written.push(path);
      }
      await pyodide.loadPackagesFromImports(job.code, QUIET);
      globals = pyodide.toPy({});
      const value = await pyodide.runPythonAsync(job.code, { globals });
      if (value !== undefined && value !== null) {
        record.result = String(value).slice(0, MAX_RESULT);
        if (typeof value.destroy === 'function') value.destroy();
      }
    } catch (e) {
      record.error = clipError(messageOf(e));
    }
    try {
      if (pyodide.runPython("import sys\n'matplotlib.pyplot' in sys.modules")) {
        const scratch = pyodide.toPy({});
        const made = pyodide.runPython(FIGURES_PY, { globals: scratch });
        const all = made.toJs();
        made.destroy();
        scratch.destroy();
        Object.assign(record, pickFigures(all));
      }
    } catch (e) {
      delete record.figures;
      delete record.figures_dropped;
    }
    if (globals) globals.destroy();
    for (const path of written) {
      try {
        pyodide.FS.unlink(path);
      } catch (e) {
        // gone already
      }
    }
    record.stdout = clipText(stdout);
    record.stderr = clipText(stderr);
    record.ms = Math.round(now() - started);
    report(record);
  };
}

// Start-up: the runtime, plotting without a display, the entry function, numpy, then ready.
export async function startPage({ base, importRuntime, report, now, define }) {
  let pyodide = null;
  try {
    const { loadPyodide } = await importRuntime();
    pyodide = await loadPyodide({ indexURL: base, stdout: () => {}, stderr: () => {} });
    pyodide.runPython("import os\nos.environ['MPLBACKEND'] = 'Agg'");
  } catch (e) {
    pyodide = null;
    report({ fatal: messageOf(e).slice(0, MAX_FATAL) });
  }
  if (!pyodide) return;
  define(makeRun({ pyodide, report, now }));
  // Most calculations need numpy; it loads while the caller prepares its job.
  try {
    await pyodide.loadPackage('numpy', QUIET);
    pyodide.runPython('import numpy');
  } catch (e) {
    // a calculation that needs it reports the failure itself
  }
  report({ ready: true });
}
