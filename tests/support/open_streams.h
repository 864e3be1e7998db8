// How many streams the OS layer has open right now, whichever layer this
// build has: tests check with it that an operation leaves no stream behind.
#ifndef ZEB_TESTS_SUPPORT_OPEN_STREAMS_H_
#define ZEB_TESTS_SUPPORT_OPEN_STREAMS_H_

#include <cstddef>

namespace zeb::test {

std::size_t OpenLayerStreams();

}  // namespace zeb::test

#endif  // ZEB_TESTS_SUPPORT_OPEN_STREAMS_H_
