/*
 * Each overload hands its request to to_json_text, which writes it by its Record description.
 */
#include "commands/delete_records.h"

namespace mv::commands {

std::string engine_request(const DuplicateDeleteRequest& request) {
  return shell::to_json_text(request);
}

std::string engine_request(const std::vector<FolderDelete>& items) {
  return shell::to_json_text(items);
}

}  // namespace mv::commands
