// Calls that the C-library checks must refuse, compiled only to show that
// they do: a glibc-only function musl lacks, and GNU variants of POSIX names.
#include <cstring>

const char *glibc_only(int errnum) { return ::strerrordesc_np(errnum); }

const char *gnu_strerror(int errnum, char *buffer, std::size_t size) {
  return ::strerror_r(errnum, buffer, size);
}

const char *gnu_basename(const char *path) { return ::basename(path); }
