/*
 * Runs Startup outside the error handler, then returns RunGuarded's result as exit status.
 */
#include "console/error_report.h"
#include "console/run.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  mscut::platform::Startup(argc, argv);
  return mscut::RunGuarded(&mscut::RunTool);
}
