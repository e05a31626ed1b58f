// The count of objects that hold one socket or event handle after copying, so that only the
// last holder closes it. Internal to the library.
#pragma once

namespace kestrum::net {

// Joins a copy to the holders of `sourceCount`'s handle; a sole holder's count is null until its
// first copy. Copying one object from two threads at once is not supported.
long* ShareHandle(long*& sourceCount);

// Leaves the holders; true when the caller was the last one and must close the handle.
bool ReleaseHandle(long*& count);

}  // namespace kestrum::net
