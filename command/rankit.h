// The whole run of the rankit command as a function, so that programs other
// than the command itself (the fault-injection tests, the fuzzers, the soak
// tool) can drive exactly the command's steps in their own process.
#ifndef ZEB_COMMAND_RANKIT_H_
#define ZEB_COMMAND_RANKIT_H_

// Runs rankit with the command line argv[0..argc-1] and returns the exit code
// the command ends with (see main.cc). Prints what the command prints. A
// data file that can be neither opened nor created goes to ZebErrorRoutine,
// whose default ends the process with exit code 1; a program that installs a
// routine that returns gets the run's own code for the step that then fails.
// The files that ZebInitialize leaves open stay open when this returns, as
// they do in the command until its exit.
int RankitMain(int argc, char** argv);

#endif  // ZEB_COMMAND_RANKIT_H_
