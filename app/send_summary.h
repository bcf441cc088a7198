// What the window tells its user about a send of several files or of a
// folder: what was not sent and what was skipped.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "transfer/events.h"
#include "transfer/file_set.h"

namespace send_summary {

// When nothing of what was chosen or dropped can be sent.
std::string nothingToSend(const std::vector<transfer::SkippedItem>& skipped);

// How a send that reached the peer went: its mode, and for a fast send that
// continued an earlier one, the bytes the receiver already held. Empty for a
// send that found no peer.
std::string modeNote(const transfer::SendOutcome& outcome);

// A set that did not go whole, or went with items skipped: how many files
// went (of how many, when not all did), which did not and why, and which
// were skipped and why.
std::string whatWasNotSent(const transfer::FileSet& set, const transfer::SendOutcome& outcome);

}  // namespace send_summary
