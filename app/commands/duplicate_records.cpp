/*
 * Gives each query type an engine_request overload that writes JSON from its Record, so callers
 * need not know the field names.
 */
#include "commands/duplicate_records.h"

namespace mv::commands {

// Fields left out of the arguments are written with their defaults here.
std::string engine_request(const GroupQuery& query) { return shell::to_json_text(query); }
std::string engine_request(const FolderQuery& query) { return shell::to_json_text(query); }
std::string engine_request(const FacetQuery& query) { return shell::to_json_text(query); }
std::string engine_request(const PlanQuery& query) { return shell::to_json_text(query); }
std::string engine_request(const Filters& filters) { return shell::to_json_text(filters); }

}  // namespace mv::commands
