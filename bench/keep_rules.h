// The keep rules that the query benchmarks send, as the "keep" member of a request, with every
// kind of rule present: preferred and avoided folders, rules per extension and a pin.
#pragma once

#include <string>

inline std::string bench_keep_member() {
  return R"("keep":{"prefer_under":["/home/user/Documents/projects","/home/user/Pictures"],)"
         R"("avoid_under":["/home/user/Downloads"],"fallback":"newest",)"
         R"("by_type":[{"ext":".jpg","prefer_under":["/home/user/Pictures/Photos"],)"
         R"("avoid_under":[],"fallback":"oldest"},{"ext":".mp3","prefer_under":[],)"
         R"("avoid_under":["/home/user/Music"],"fallback":"shortest_path"}],)"
         R"("pins":[{"hash":")" +
         std::string(64, '0') + R"(","path":"/nowhere"}],"delete_only_under":[]})";
}
