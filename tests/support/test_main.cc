// main of every test program: a start as a child body (support/child.h) runs
// that body and ends; any other start runs the tests.
#include <gtest/gtest.h>

#include "support/child.h"

int main(int argc, char** argv) {
  zeb::test::RunChildBodyIfAsked(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
