// The texts that the sync import shows or writes: warnings of the report, refusals of the
// preflight and the rollback messages. Slots are filled with fmt.
#pragma once

#include <string_view>

namespace orvu::syncimport {

// The source reader.
inline constexpr std::string_view SOURCE_NOT_A_FILE = "No such file in the sync folder: ";
// Unlike the fmt texts below, this and the line above hold no slot; each ends in a colon and a
// space, ready for text joined after it.
inline constexpr std::string_view SOURCE_TOO_DEEP = "Folders nest too deeply in the sync folder: ";

// Preflight.
inline constexpr std::string_view MANIFEST_MISSING = "Not an Orvu bundle: manifest.json is missing";
// Its one slot sits inside the parentheses.
inline constexpr std::string_view MANIFEST_UNREADABLE =
    "Not an Orvu bundle: manifest.json is unreadable ({})";
inline constexpr std::string_view SPACE_FILE_UNREADABLE =
    "The repository's space.json is unreadable: {}";
// Holds no slot, so it is shown as it stands.
inline constexpr std::string_view OTHER_ORGANIZATION =
    "This bundle belongs to a different organization and cannot be imported here.";
inline constexpr std::string_view OTHER_TEAM_SPACE =
    "This repository belongs to another team space and cannot be synced here.";
inline constexpr std::string_view SAME_MACHINE = "This bundle was exported from this same machine.";
// Its one slot names the newer version; the second sentence says that unknown fields are skipped,
// not that the import is refused.
inline constexpr std::string_view NEWER_VERSION =
    "This bundle comes from a newer Orvu ({}). Fields this version does not know are skipped.";
inline constexpr std::string_view UNSAFE_PATH = "Skipped an unsafe path in the bundle: {}";
// Two slots: the path that is a folder on one side and a file on the other, then the name the
// incoming file is kept under.
inline constexpr std::string_view KEPT_BESIDE_CLASH =
    "{} is a folder on one side and a file on the other: both are kept, the incoming file as {}";

// Records of one table.
inline constexpr std::string_view UNREADABLE_RECORD = "Unreadable record {}: {}";
// Three slots, filled by the table pass's read_checked with the file's path, the table the file
// names, and the table being applied.
inline constexpr std::string_view RECORD_WRONG_TABLE = "Record {} names table {}, expected {}";
// Filled with the path alone; read_checked warns with it when the row yields no id from its key
// columns or an id other than the file's.
inline constexpr std::string_view RECORD_KEY_MISMATCH =
    "Record {} has a key that does not match its id";
// The table pass warns with this when a key column is missing from the row's columns that the
// local table also has.
inline constexpr std::string_view RECORD_LACKS_KEYS = "Record {} lacks its key columns";
// The second slot takes the error's detail; it is warned only after a constraint error has rolled
// the record back to its savepoint and restored the counts.
inline constexpr std::string_view RECORD_REFUSED = "Record {} was left out: {}";
// Warned by keep_local_path when the incoming path cannot be used and there is no local row whose
// path could be kept instead.
inline constexpr std::string_view PATH_LEFT_OUT =
    "Record {} names a stored file by a path that holds no plain file name; it was left out.";

// Restores and tombstones.
inline constexpr std::string_view UNREADABLE_RESTORE = "Unreadable restore {}: {}";
inline constexpr std::string_view UNREADABLE_TOMBSTONE = "Unreadable tombstone {}: {}";
inline constexpr std::string_view TOMBSTONE_UNKNOWN_TABLE = "Tombstone {} names an unknown table";
inline constexpr std::string_view TOMBSTONE_MALFORMED_ID = "Tombstone {} has a malformed id";

// Moves.
inline constexpr std::string_view UNREADABLE_MOVE = "Unreadable move {}: {}";
// The slot of each move text takes the move file's path.
inline constexpr std::string_view MOVE_NOT_OURS = "Move {} is not one Orvu wrote";
inline constexpr std::string_view MOVE_NOT_A_TEAM = "Move {} names a space that is not a team";
// A team name, not a warning; it has no slot.
inline constexpr std::string_view DEFAULT_TEAM_NAME = "Team space";

// Team name and members.
inline constexpr std::string_view NAME_FILE_NOT_OURS =
    "The space's name file is not one Orvu wrote";
inline constexpr std::string_view UNREADABLE_MEMBER = "Unreadable member file {}: {}";
inline constexpr std::string_view MEMBER_NOT_OURS = "Member file {} is not one Orvu wrote";
// The slot names the person the change was about.
inline constexpr std::string_view MEMBER_LEFT =
    "Your change to {} in the team space was not sent: they left it.";
inline constexpr std::string_view MEMBER_NOT_OWNER =
    "Your change to {} in the team space was not sent: you are no longer an owner of it. Ask an "
    "owner to make it.";
// Words that fit the person slot of the two texts above.
inline constexpr std::string_view A_MEMBER = "a member";

// Closing the full import.
inline constexpr std::string_view LEFT_OUT_OF_SPACE =
    "{} record{} of another space {} left out: a repository writes only into its own space.";
// Three slots: a count, the same word ending as above, then where the records were.
inline constexpr std::string_view ORPHANS_DROPPED =
    "{} record{} in {} referred to rows that are not in your organization and were left out.";
// Names the table; the text below says the same without a table.
inline constexpr std::string_view ROLLED_BACK_TABLE =
    "Import rolled back: rows in {} refer to rows this machine does not have. Nothing was changed.";
inline constexpr std::string_view ROLLED_BACK_SOME =
    "Import rolled back: some records refer to rows this machine does not have. Nothing was "
    "changed.";
// Its slot takes the reason the commit failed.
inline constexpr std::string_view ROLLED_BACK_COMMIT = "Import rolled back: {}";

// Progress phases.
inline constexpr std::string_view PHASE_RECORDS = "records:{}";
inline constexpr std::string_view PHASE_WORKSPACE = "workspace";
inline constexpr std::string_view PHASE_UNPACK = "unpack";
inline constexpr std::string_view SYNC_PROGRESS_EVENT = "sync-progress";

// Details of change rows.
inline constexpr std::string_view BOTH_THEIRS_NEWER = "changed on both; theirs is newer";
inline constexpr std::string_view BOTH_YOURS_NEWER = "changed on both; yours is newer";
// Two slots: the fields changed on both sides, then which side is newer, a place that the words
// THEIRS and YOURS fit.
inline constexpr std::string_view BOTH_FIELDS = "changed on both: {}; {} is newer";
inline constexpr std::string_view BOTH_MERGED = "changed on both, different fields: merged";
inline constexpr std::string_view THEIRS = "theirs";
inline constexpr std::string_view YOURS = "yours";
// Two counts, added lines after the plus sign and removed lines after the minus sign.
inline constexpr std::string_view LINES_CHANGED = "+{} -{}";
inline constexpr std::string_view BOTH_KEPT = "changed on both; both are kept";
inline constexpr std::string_view BOTH_KEPT_LINES = "changed on both; both are kept, {}";

// Bundle import.
inline constexpr std::string_view BUNDLE_NOT_FOUND = "Bundle not found: {}";
// A step failed after files were written: the error, then what stays.
inline constexpr std::string_view APPLIED_BEFORE_FAILURE =
    "{} Already applied before the failure: {}.";
// A name prefix with no slot.
inline constexpr std::string_view STAGING_PREFIX = "import-";
inline constexpr std::string_view ZIP_UNSAFE_NAME = "The bundle holds an unsafe entry name: {}";
// Its slot takes the byte limit.
inline constexpr std::string_view ZIP_TOO_LARGE =
    "The bundle unpacks to more than {} bytes; it was not imported.";
inline constexpr std::string_view ZIP_ENTRY_CLASH = "The bundle holds entry {} twice";
inline constexpr std::string_view ENTRY_SKIPPED =
    "Skipped {}: it is not a record or tombstone file of a synced table";
// Four slots: the count the manifest lists, what it counts, and the count actually found.
inline constexpr std::string_view COUNT_DIFFERS =
    "The bundle's manifest lists {} {}, but {} were found: some entries may be damaged.";

// Conflicts.
inline constexpr std::string_view UNKNOWN_CONFLICT_ACTION = "Unknown conflict action";
// The conflict texts hold no slots and are shown as they stand.
inline constexpr std::string_view DECISION_NOT_OPEN = "That decision is no longer open.";
inline constexpr std::string_view CONFLICT_NOT_FOUND = "Conflict not found";
inline constexpr std::string_view UNKNOWN_TABLE = "Unknown table";
inline constexpr std::string_view DELETED_SINCE_CONFLICT =
    "This item was deleted after the conflict; there is nothing to restore.";

}  // namespace orvu::syncimport
