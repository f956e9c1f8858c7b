// The texts this folder shows or writes, in one place.
#pragma once

#include <string_view>

namespace orvu::syncfmt::texts {

#ifndef ORVU_WEB_DOMAIN
#define ORVU_WEB_DOMAIN "orvu.app"
#endif

// README.md of every tree: nine lines, each ending with a line feed.
inline constexpr std::string_view README =
    "# Orvu sync\n"
    "\n"
    "This folder is written and read by Orvu (" ORVU_WEB_DOMAIN
    "). It holds an\n"
    "engineer's knowledge base, cases, chats, uploaded documents and workspace\n"
    "files in readable form.\n"
    "\n"
    "Treat it as confidential engineering knowledge: keep the repository\n"
    "private and do not publish it. Do not edit these files by hand; Orvu\n"
    "merges them itself.\n";

// Readers of manifest.json and space.json; {} is the format found.
inline constexpr std::string_view NEWER_REPOSITORY =
    "This repository was made by a newer Orvu (format {}). Update Orvu, then sync.";
inline constexpr std::string_view NEWER_BUNDLE =
    "This bundle was made by a newer Orvu (format {}). Update Orvu, then import it.";
inline constexpr std::string_view NEWER_SPACE_FILE =
    "This repository was made by a newer Orvu (space format {}). Update Orvu, then sync.";
inline constexpr std::string_view NAME_FILE_UNREADABLE =
    "The space's name file is not one Orvu wrote";

// Database and file failures of the export and the codec.
inline constexpr std::string_view REFUSED_PATH = "Refused path in a sync folder: {}";
inline constexpr std::string_view EXPORT_LOG_TARGET = "orvu_desktop_lib::sync";
inline constexpr std::string_view NAME_NOT_EXPORTED =
    "[sync] {} is not exported: its name cannot travel in a sync folder";
inline constexpr std::string_view INVALID_COLUMN_NAME = "invalid column name: {}";
inline constexpr std::string_view WRONG_PARAMETER_COUNT =
    "Wrong number of parameters passed to query. Got {}, needed {}";
inline constexpr std::string_view NO_ROWS = "Query returned no rows";
inline constexpr std::string_view NULL_COLUMN = "Invalid column type Null at index: {}, name: {}";

// Reading bundles; {} are the entry's name and what is wrong.
inline constexpr std::string_view ZIP_ENTRY_BROKEN = "The bundle's entry {} is damaged: {}";

// Commands.
inline constexpr std::string_view NO_ORGANIZATION = "No organization is signed in";
inline constexpr std::string_view SYNC_RUNNING_EXPORT =
    "A sync is running. Export again in a moment.";
inline constexpr std::string_view HASH_REQUIRED = "hash is required";
inline constexpr std::string_view MACHINE_NAME_LENGTH = "Machine name must be 1 to 60 characters";

}  // namespace orvu::syncfmt::texts
