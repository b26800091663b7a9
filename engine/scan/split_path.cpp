/*
 * Streams a path's two parts in order, building no joined string.
 */
#include "scan/split_path.h"

#include <ostream>

namespace mv {

std::ostream& operator<<(std::ostream& out, const SplitPath& path) {
  return out << path.prefix() << path.name();
}

}  // namespace mv
