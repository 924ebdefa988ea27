// zquserproxy: run only by the job queue daemon (see ZqUserProxy.h).
#include "helpers/userproxy/ZqUserProxy.h"

int main(int argc, char** argv) {
  ZqUserProxy* proxy = new ZqUserProxy;
  proxy->main(argc, argv);
  delete proxy;
  return 0;
}
