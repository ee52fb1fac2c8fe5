// Advice to the kernel that a large, not yet touched buffer may be backed by huge pages.
#ifndef QUILLMAR_HUGE_PAGES_H
#define QUILLMAR_HUGE_PAGES_H

#include <cstddef>

namespace quillmar {

// Asks for transparent huge pages over the whole 2 MiB pages inside
// [data, data + bytes), so that first touching them takes one fault per
// 2 MiB instead of one per 4 KiB. Advice only: it never changes a value,
// and where the system refuses it or has no such call it does nothing.
// The grids' allocator (grid.h) is its one caller, so that which memory gets
// huge pages is decided in one place.
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace quillmar

#endif
