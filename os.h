#ifndef HYPHAE_OS_H_
#define HYPHAE_OS_H_

// The thin layer over the operating system: the file system's calls as the
// system makes them.

#include "fs.h"

// The process's file system. Whether the process may search every
// directory is asked once.
FileSystem& systemFileSystem();

#endif  // HYPHAE_OS_H_
