// Process entry: chooses the face of the program from the command line.

#include "app/entry.h"

int main(int argc, char** argv) { return zentrix::app::process_entry(argc, argv); }
