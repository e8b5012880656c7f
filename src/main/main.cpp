/*
 * Enters `process_main`, which never returns, so no status follows here.
 */
#include "main/process.h"

int main(int argc, char** argv) { korvel::main::process_main(argc, argv); }
