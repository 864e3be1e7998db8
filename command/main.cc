// RANKIT NODE-DIR LEVEL: sets the security level of the user whom the node's
// door record (NWORK\DOORS.TMP) names, in the user file that all nodes share
// (MWORK\USERS.DAT under node 1's main directory). Prints nothing on success.
//
// Exit codes: 0 written; 1 wrong argument count, or a data file that can be
// neither opened nor created; 99 no NWORK\DOORS.TMP; 2 the node directory
// cannot be used (too long, SYSDAT2.DAT missing or without record 1); 3
// DOORS.TMP has no record 1; 4 the door names no record of USERS.DAT; 5 the
// user record could not be read or written.
#include "rankit.h"

int main(int argc, char** argv) { return RankitMain(argc, argv); }
