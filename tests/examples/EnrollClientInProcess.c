/* The example client's own code with its main renamed, so that a test can run
 * it in the test's process: there the test reaches the software token that
 * the example's driver loads, inserts the key into it and answers as the
 * authority. */
#define main EnrollClientMain
#include "enroll_client.c"
