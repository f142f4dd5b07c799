// Internal: what the portable part of tolvexsock asks of the platform file
// (library loading and the operation table). Not for other modules.
#pragma once

#include <string>

#include <tolvex/tolvexclasses.h>

namespace tolvex::sockplatform {

// Loads a library by file name; null when it cannot be loaded.
void* LoadLib(const std::string& FileName);
void FreeLib(void* Handle);

// Fills every table entry from Handle; an export the library lacks, or whose
// name is listed in Missing, leaves its entry empty.
void FillTable(void* Handle, const TStringList& Missing);
// Fills the three address-information entries again from Handle.
void FillAddrInfoEntries(void* Handle);
// getaddrinfo, freeaddrinfo and getnameinfo are all in the table.
bool HasAddrInfoEntries();

}  // namespace tolvex::sockplatform
