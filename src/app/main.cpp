// The program entry: the run driver does everything. A return of -1 reaches
// the parent as 255.
#include "app/run_driver.h"

int main(int argc, char* argv[]) { return run_ombrel(argc, argv); }
