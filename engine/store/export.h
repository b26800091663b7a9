// The duplicates export: the groups of an open duplicates store written to a file as JSON, CSV
// or HTML, for use outside the program. Removed copies are left out and groups left with
// fewer than two copies dropped; the totals are those of the scan. Every path is made valid
// UTF-8 first. Groups are read one at a time and written through one 64 KiB buffer, so memory
// does not grow with the store.
//
// File names are written as they are, also those beginning with "=", "+", "-" or "@": the
// export is data, not a spreadsheet.
#pragma once

#include <string_view>

#include "store/store_handle.h"

namespace mv {

// Writes the export of `format` ("json", "csv" or "html", matched exactly) to `path`, created
// or truncated in place with mode 0600. False on failure, with the reason in the handle's
// last-error text; a file created before the failure is left as far as it was written.
bool write_duplicates_report(StoreHandle& handle, std::string_view format, std::string_view path);

// Sets the last-error text to "cannot write " followed by the path's bytes.
void set_error_cannot_write(StoreHandle& handle, std::string_view path);

}  // namespace mv
