/*
 * Hands the arguments to RunProcessEntry and exits with its result.
 */
#include "browser/process_entry.h"

int main(int argc, char** argv) { return client::RunProcessEntry(argc, argv); }
