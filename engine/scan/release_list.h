// Emptying a list and giving its memory back at once, not when its owner dies.
#pragma once

namespace mv {

template <class List>
void release_list(List& list) {
  List(list.get_allocator()).swap(list);
}

}  // namespace mv
