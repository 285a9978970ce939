// Kept arrays in the helper process: an array a bridge keeps and fills again at every fetch (a Canon
// session's live-view array, a capture camera's frame array), which the request channel sends
// straight from where it lies, after the native has returned and outside every lock.
//
// A kept array is owned by holds (shared_ptr): the bridge's record has one, and the connection
// thread that answered the array has one until its reply is out. Before a bridge fills its kept
// array again it unshares it: when another connection is still sending it (a peer that reads
// slowly, or not at all), the bridge fills a copy instead, and the old array goes with the last
// sender's hold. So a send never needs the bridge's lock, and a frame never changes while it is
// being sent.
#pragma once

#include "jni.h"

#include <cstddef>
#include <memory>

// A new kept array of n elements (zero), which *hold then owns; null, with *hold untouched, when
// there is no memory for it. `element_size` is 1 for a byte array, 4 for an int array.
RemoteArray* newKeptArray(jsize n, size_t element_size, std::shared_ptr<void>* hold);

// The calling connection thread answers `array` (null: nothing): it holds the array until
// keptArraySent or its next answer. Answers `array`.
RemoteArray* answerKeptArray(RemoteArray* array, const std::shared_ptr<void>& hold);

// The reply that carried the calling thread's answer is out: lets go of the array.
void keptArraySent();

// The array to fill, with the bridge's lock held: `array` itself when no thread but the caller
// holds it; otherwise a new copy of it (every element, so the bytes a reply sends stay those of an
// array filled in place), which then replaces *hold. Null, with *hold untouched, when there is no
// memory for the copy.
RemoteArray* unshareKeptArray(RemoteArray* array, size_t element_size, std::shared_ptr<void>* hold);
