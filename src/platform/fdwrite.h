// platform/fdwrite.h — writing a whole buffer to a file descriptor.
#pragma once

#include <cstddef>

// Writes all of `data` to `fd`. A regular file takes it in one call; the loop only covers an
// interrupted or partial write. Returns 0 or the errno of the failed write.
int writeAll(int fd, const char* data, std::size_t size);
