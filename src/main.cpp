// The process entry: makes the standard descriptors valid, ignores SIGPIPE and hands over to
// `app_run`, which never returns.
#include "lib/run.hpp"

int main(int argc, char** argv) {
  dorv::app::prepare_process();
  dorv::app::app_run(argc, argv);
}
