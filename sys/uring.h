#ifndef HYPHAE_URING_H_
#define HYPHAE_URING_H_

// The system's batch: io_uring, through liburing.

#include <memory>

#include "sys/fs.h"

// A batch over a new ring, or null where the kernel lacks what it needs
// (before 5.15, or with io_uring disabled or filtered out, as many
// sandboxes do) or the tool was built without liburing. It takes at most
// `slots` files to read or warm at once, in slots of the ring's own.
std::unique_ptr<Batch> startUringBatch(unsigned slots);

#endif  // HYPHAE_URING_H_
