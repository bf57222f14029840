// velto: a simple wiki server. All of the start-up logic lives in app/cli.cc and app/startup.cc.
#include <iostream>

#include "app/cli.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  velto::app::Prepare();
  return velto::app::RunCli(argc, argv, std::cout, std::cerr);
}
