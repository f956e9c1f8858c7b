// The texts that the sandbox shows or writes, its file and folder names, and its log target.
// Format strings take their values in the order of the braces.
//
// Thread safety: constants.
#pragma once

#include <string_view>

namespace orvu::sandbox::texts {

inline constexpr std::string_view TARGET_RUN = "orvu_desktop_lib::commands::run";

// Shell commands.
inline constexpr std::string_view BAD_RUN_ID = "run_id must be letters, digits and dashes";
inline constexpr std::string_view EMPTY_COMMAND = "command is empty";
// Takes the error from the failed start.
inline constexpr std::string_view SHELL_NOT_STARTED = "Could not start the shell: {}";
inline constexpr std::string_view WAIT_FAILED = "Could not wait for the command: {}";
inline constexpr std::string_view NO_STDOUT = "no stdout";
inline constexpr std::string_view NO_STDERR = "no stderr";
// Heads each run log: the command, then its working folder, then a blank line.
inline constexpr std::string_view LOG_HEADER = "$ {}\n[cwd {}]\n\n";
// The size is part of the literal text.
inline constexpr std::string_view LOG_CAPPED = "\n[log capped at 10 MB]\n";
// Takes the exit code first, then the elapsed milliseconds.
inline constexpr std::string_view LOG_EXIT = "\n[exit {} after {} ms]\n";
// Takes the timeout in seconds, not milliseconds.
inline constexpr std::string_view LOG_KILLED = "\n[killed after {} s timeout]\n";
// The brace is the total byte count, earlier output included.
inline constexpr std::string_view TAIL_OMITTED =
    "[... earlier output omitted, {} bytes total ...]\n";
// Takes five values in order: exit code, timed-out flag, milliseconds, stdout bytes, stderr bytes.
inline constexpr std::string_view RUN_LOG_LINE =
    "run_command: exit={} timed_out={} ms={} out={}B err={}B";
// A relative path with a forward slash.
inline constexpr std::string_view RUNS_FOLDER = ".orvu/runs";

// The Python runtime.
inline constexpr std::string_view UNKNOWN_PATH = "unknown path";
inline constexpr std::string_view NOT_RUNTIME_FILE = "not a runtime file name: {}";
// Takes the file name, then the error.
inline constexpr std::string_view DOWNLOAD_FAILED = "could not download {}: {}";
inline constexpr std::string_view DOWNLOAD_BROKE_OFF = "the download of {} broke off: {}";
// Takes the file name.
inline constexpr std::string_view HASH_MISMATCH =
    "{} did not match its pinned hash and was not kept";
inline constexpr std::string_view LOCK_NO_PACKAGES = "the lock file has no packages";
inline constexpr std::string_view LOCK_NO_PACKAGE = "the lock file has no package {}";
inline constexpr std::string_view LOCK_ENTRY_UNUSABLE = "the lock file entry for {} is not usable";
// Takes the folder path.
inline constexpr std::string_view RUNTIME_THROUGH_LINK =
    "the Python runtime folder {} is a symbolic link and is not written through";
inline constexpr std::string_view TASK_FAILED = "background task failed";
// Takes the numeric status.
inline constexpr std::string_view HTTP_STATUS = "HTTP status {}";
inline constexpr std::string_view RUNTIME_EVENT = "python-runtime";

// Python calculations.
inline constexpr std::string_view NOT_DOWNLOADED = "the Python runtime is not downloaded yet";
inline constexpr std::string_view NOT_A_JOB = "not a job: {}";
inline constexpr std::string_view JOB_NEEDS_CODE = "a job needs code";
inline constexpr std::string_view TOO_DEEP = "recursion limit exceeded";
// The limits in this message are literal text.
inline constexpr std::string_view BAD_INPUT_FILE =
    "an input file name may not be a path, hidden, longer than 255 bytes, or hold control "
    "characters";
inline constexpr std::string_view STOPPED = "stopped: the user pressed Stop";
inline constexpr std::string_view RUNTIME_FATAL = "the Python runtime did not start: {}";
// The 45 s is part of the literal text.
inline constexpr std::string_view RUNTIME_SLOW = "the Python runtime did not start within 45 s";
inline constexpr std::string_view REPORT_TOO_LARGE =
    "the calculation returned more than a report can carry";
// Takes the window's label.
inline constexpr std::string_view WINDOW_NOT_CREATED = "could not create the window {}";
inline constexpr std::string_view WINDOW_GONE = "the window {} is gone";
inline constexpr std::string_view RUNNER_TITLE = "Orvu calculations";

// Render check.
inline constexpr std::string_view NOT_A_CHECK_PAGE = "not a check page: {}";
inline constexpr std::string_view BAD_TOKEN = "bad token";
inline constexpr std::string_view NO_CHECK_PAGE = "no check page {}";
inline constexpr std::string_view HOST_NOT_WRITTEN = "could not write the check host: {}";
// Takes the report size in kilobytes.
inline constexpr std::string_view CHECK_REPORT_TOO_LARGE =
    "the page sent a report of {} KB, more than a check can produce";
inline constexpr std::string_view CHECK_TITLE = "Orvu render check";
// This and the next line are a folder name and a file name, not messages.
inline constexpr std::string_view PREVIEW_FOLDER = "html-preview";
inline constexpr std::string_view CHECK_HOST_FILE = "check-host.html";

}  // namespace orvu::sandbox::texts
