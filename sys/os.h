#ifndef HYPHAE_OS_H_
#define HYPHAE_OS_H_

// The thin layer over the operating system: the file system's primitives
// as the system makes them, and its batch where io_uring serves.

#include "sys/fs.h"

// The process's file system, made on first use. Its batch is set up then,
// where the kernel and the build allow it.
FileSystem& systemFileSystem();

#endif  // HYPHAE_OS_H_
