// The texts that the desktop shell shows: answers to the page's calls and the messages with
// which the program ends. Format strings take their values in the order of the braces.
//
// Thread safety: constants.
#pragma once

namespace orvu::gtk::texts {

// Each text here that has a brace takes exactly one value; none of them takes two.
inline constexpr const char* RUN_FAILED = "error while running the application: {}";
inline constexpr const char* SETUP_FAILED = "error while setting up the application: {}";
inline constexpr const char* NO_DISPLAY = "cannot open the display";
inline constexpr const char* NO_HAND_OVER = "the running instance did not take over the launch";
// The value goes between backticks, so the window's label stands apart from the sentence.
inline constexpr const char* WINDOW_NOT_CREATED = "could not create the window `{}`";
inline constexpr const char* SOCKET_PATH_TOO_LONG = "socket path too long: {}";
inline constexpr const char* UNSAFE_SOCKET_DIR = "unsafe folder for the instance socket: {}";

inline constexpr const char* CALL_DROPPED = "The call ended without an answer";
inline constexpr const char* CALL_MALFORMED = "invalid call from the page";

inline constexpr const char* WINDOW_NOT_FOUND = "window not found: {}";
inline constexpr const char* BAD_ZOOM = "invalid zoom factor";
// Names the characters an event name may hold, so this sentence must follow any change to that
// set.
inline constexpr const char* BAD_EVENT_NAME =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
inline constexpr const char* BAD_ARGUMENT = "invalid argument `{}`";

// Has no brace: the sentence is the same on every desktop.
inline constexpr const char* NO_NOTIFICATIONS = "Notifications are not available on this desktop";
inline constexpr const char* BAD_NOTIFICATION = "invalid notification";

// The value goes between backticks; RESOURCE_NOT_FOUND below puts its value after a colon instead.
inline constexpr const char* MISSING_RESOURCE = "missing resource `{}`";
inline constexpr const char* RESOURCE_NOT_FOUND = "resource not found: {}";
inline constexpr const char* BAD_IMAGE_BYTES = "invalid image bytes";
inline constexpr const char* IMAGE_UNREADABLE = "could not read the image: {}";
inline constexpr const char* PIXELS_DO_NOT_MATCH = "the pixels do not match the size";
inline constexpr const char* BAD_MENU_ITEM = "invalid menu item";
inline constexpr const char* UNKNOWN_MENU_KIND = "unknown menu kind `{}`";
// The value is the tray id that is already in use.
inline constexpr const char* TRAY_ID_TAKEN = "a tray icon with id `{}` exists";

}  // namespace orvu::gtk::texts
