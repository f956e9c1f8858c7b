// The texts the space side of the team code shows: membership refusals, leaving, former spaces,
// removing a space's data and sharing a machine. `{}` slots are filled with fmt.
#pragma once

namespace orvu::teams::space_texts {

// Membership
inline constexpr const char* NOT_A_TEAM_SPACE = "That is not a team space.";
inline constexpr const char* NOT_A_MEMBER = "You are not a member of this team space.";
inline constexpr const char* NOT_A_MEMBER_OF = "You are not a member of {}.";
inline constexpr const char* NO_LONGER_IN = "You are no longer in {}.";
// ONLY_MEMBER and LAST_ONE both speak to someone alone in a space but ask different things: the
// first asks for an invitation and a new owner before leaving, the second says there is no team to
// leave and that the data stays. Each has one slot.
inline constexpr const char* ONLY_MEMBER =
    "You are the only member of {}. Invite someone and make them an owner first, then leave.";
inline constexpr const char* LAST_ONE =
    "You are the last one in {}, so there is no team to leave. Its data stays on this computer.";
inline constexpr const char* ONLY_OWNER =
    "You are the only owner of {}. Make someone else an owner first, then leave.";
inline constexpr const char* HOST_DID_NOT_LIST = "The host did not list the team: {}";
// The slot takes the action as it would follow "can", e.g. "rename it" gives "Only an owner of the
// team space can rename it."
inline constexpr const char* OWNER_ONLY = "Only an owner of the team space can {}.";

// Leaving
inline constexpr const char* LEAVE_PERSONAL =
    "Your personal space is yours: there is nothing to leave.";
// The one slot is followed by "'s repository", so the argument goes in bare and the possessive is
// already written.
inline constexpr const char* LEAVE_NOT_CONNECTED =
    "This computer is not connected to {}'s repository, so the team would not hear that you "
    "left. Connect it in the sync card first, then leave.";
inline constexpr const char* LEAVE_NO_MANUALS =
    "This computer does not send manuals to {} (Settings, Sync), so a manual added here would be "
    "lost. Turn manuals on there, let it sync, then leave.";
inline constexpr const char* LEAVE_SYNC_RUNNING = "A sync is running. Leave again in a moment.";
inline constexpr const char* LEAVE_OWN_PENDING =
    "Your leave of {} is already under way on this computer.";
inline constexpr const char* LEAVE_OTHER_PENDING =
    "Another account's leave of {} on this computer is not settled yet. Try again in a few "
    "minutes.";
inline constexpr const char* LEAVE_NO_LONGER_CONNECTED =
    "This computer is no longer connected to {}'s repository.";
// Two slots in order: the first comes before "'s data", the second is the reason inside the
// parentheses.
inline constexpr const char* LEAVE_DATA_LEFT =
    "Not all of {}'s data could come off this computer ({}). The space switcher offers to remove "
    "the rest.";
// This text and the next two open with "Nothing changed:", which tells the user the leave did not
// happen and can be tried again.
inline constexpr const char* LEAVE_FIRST_SYNC_FAILED =
    "Nothing changed: Orvu could not sync {} first ({}).";
inline constexpr const char* LEAVE_CHANGED_AGAIN =
    "Nothing changed: {} changed again while Orvu synced it. Leave again in a moment.";
inline constexpr const char* LEAVE_NOT_PUSHED =
    "Nothing changed: this computer's latest changes to {} did not reach the team. Leave once "
    "they have (the sync card says when).";
// Three slots, with the parenthesized reason in the middle; fmt needs one argument for each slot,
// so a value wanted in two slots must be passed twice.
inline constexpr const char* LEAVE_UNCONFIRMED =
    "Your leave was sent, but Orvu could not confirm that {}'s repository has it ({}). Orvu checks "
    "again when it can reach the repository, then finishes the leave or puts you back in {}.";
inline constexpr const char* LEAVE_SAME_MOMENT =
    "Another owner of {} left at the same moment, so you stay in it, as its owner. Make someone "
    "else an owner, then leave.";
inline constexpr const char* LEAVE_DID_NOT_REACH =
    "The leave did not reach {}, so you are still in it ({}). Try again when this computer can "
    "reach the team's repository.";
// A lower-case clause without a full stop, shaped to sit inside another text's parenthesized slot.
inline constexpr const char* LEAVE_REPO_LACKS_IT = "the team's repository does not hold it";
// Two slots: the first follows "the project on", the second follows "To leave".
inline constexpr const char* LEAVE_STILL_ON_HOST =
    "You are still in the project on {}. To leave {} for good, ask your administrator to remove "
    "you there.";
inline constexpr const char* LEAVE_SHARED_FOLDER =
    "{} synced through a shared folder, which Orvu no longer supports, so nothing could be sent "
    "first: anything changed here since the last sync stays only here. The others were not told.";
// A noun phrase that already carries its article, for a slot that names a host.
inline constexpr const char* TEAM_GIT_HOST = "the team's git host";

// Former spaces and removing their data
inline constexpr const char* REMOVE_SYNC_RUNNING = "A sync is running. Try again in a moment.";
inline constexpr const char* REMOVE_NOT_SETTLED =
    "A leave of {} is not settled yet: Orvu checks with the team's repository when it can reach "
    "it. Try again later.";
// This text and the two after it each refuse a removal for a different reason, and each fills its
// one slot.
inline constexpr const char* REMOVE_NEVER_IN = "You were never in {} on this computer.";
inline constexpr const char* REMOVE_STILL_IN =
    "You are still in {}: leave it first, in its members.";
inline constexpr const char* REMOVE_OTHER_ACCOUNT =
    "Another account on this computer is still in {}, so its data stays.";
inline constexpr const char* ONLY_TEAM_DATA =
    "Only a team space's data can be taken off this computer.";

// Sharing a machine
inline constexpr const char* SHARE_NOT_PERSONAL =
    "Only a machine of your personal space can be shared.";
inline constexpr const char* SHARE_NO_MACHINE = "This machine is not in your personal space.";
inline constexpr const char* SHARE_CHOOSE_TEAM = "Choose a team space to share it with.";
inline constexpr const char* SHARE_SYNC_RUNNING = "A sync is running. Share again in a moment.";
inline constexpr const char* SHARE_TEAM_HAS_ONE =
    "The team already has {}. Joining two machines into one is not possible yet, so it stays in "
    "Personal and the team's copy stays as it is.";
inline constexpr const char* SHARE_TEAM_HAS_MEMBER =
    "The team already has {}, one of the machines of {}, which move together. Joining two "
    "machines into one is not possible yet, so they stay in Personal and the team's copy stays as "
    "it is.";
// The two slots sit side by side with nothing between them, so whatever fills the second must
// bring its own leading space or punctuation; an empty second argument leaves only the first.
inline constexpr const char* SHARE_TEAM_HAS_TOP =
    "The team already has {}{}. Joining two machines into one is not possible yet, so they stay "
    "in Personal and the team's copy stays as it is.";
// Takes no argument and speaks of one machine; SHARE_READING_FAMILY names the family in its slot.
inline constexpr const char* SHARE_READING_ONE =
    "One of its documents is still being read. Share it once the reading is done.";
inline constexpr const char* SHARE_READING_FAMILY =
    "A document of {} is still being read. Share the family once the reading is done.";

// A dotted-path name with no slot, not a sentence for the user.
inline constexpr const char* LOG_TARGET = "orvu_desktop_lib::commands::team_leave";

}  // namespace orvu::teams::space_texts
