#pragma once
// The virtual addresses of a parallel step checkpointed through the Drovane product, without
// the step record: the step's shape (its machines in order, each machine's task instances,
// each instance's adapter usages and the physical network of each), the assignment of
// addresses from each network's virtual address server, and the address file ".ckpt_vip.dat"
// that records the assignment in the user's checkpoint directory and is read back on a
// restart. Network 0 is the step's own physical network; it gives one address per machine and
// one more, the step's master address.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class UserIdentity;
class VantrelVipClient;

namespace vipfile {

// The version the file is written with and the only one read back.
constexpr int API_VERSION = 340;
// The longest line read back, and the largest file.
constexpr size_t MAX_LINE = 8192;
constexpr size_t MAX_FILE = 4 << 20;

struct Instance {
  int taskId = 0;
  // Per adapter usage: its physical network; "" for a usage without windows or netmask,
  // which takes the machine's address on network 0.
  std::vector<std::string> adapterNetworks;
  std::vector<std::string> adapterAddresses;  // filled by assign or read
};

struct Machine {
  std::string name;
  std::vector<Instance> instances;
  std::string address;  // on network 0; filled by assign or read
};

struct Layout {
  std::string physnet;  // network 0
  std::vector<Machine> machines;
  std::string master;   // filled by assign or read
  std::string netmask;  // network 0's, filled by assign
};

// The networks of the step in order: network 0, then each other one as the first machine's
// adapters name them; "" when an adapter network is empty (the caller fails then).
std::vector<std::string> networks(const Layout& layout, std::string& why);

// The servers, found by network name (null: the network has none).
using FindServer = std::function<std::unique_ptr<VantrelVipClient>(const std::string& network)>;

// Obtains the addresses for the step (id) and assigns them: 0, or -1 with why and nothing left
// reserved on any server.
int assign(Layout& layout, const std::string& stepId, const FindServer& find, std::string& why);
// Gives back every address of the layout, each network's to its server; what could not be
// given back is only added to the log lines in log.
void release(const Layout& layout, const std::string& stepId, const FindServer& find, std::string& log);
// Reserves the layout's addresses (read back) again for the step: 0, or -1 with why.
int reserve(Layout& layout, const std::string& stepId, const FindServer& find, std::string& why);

// The file's text for an assigned layout.
std::string format(const Layout& layout);
// Reads text (named file in the messages) into layout, whose shape it must match: the
// addresses are filled in. "" when it does, else the message (each value is checked as an
// address, the version, the machine count, every task instance count, task id and adapter
// count).
std::string parse(const std::string& text, const std::string& file, Layout& layout);

// The file's name in the checkpoint directory, and how long the user's part may take.
constexpr const char* FILE_NAME = ".ckpt_vip.dat";
constexpr int64_t USER_ACT_MS = 30000;

// Puts text into directory/.ckpt_vip.dat as the user: the directory is made with its parents
// (each missing component, no shell), the file is written under a temporary name, synced and
// renamed into place. The user's child holds the text itself, so it never lies in a shared
// directory on the way. 0, or -1 with why.
int placeInUserDirectory(const std::string& text, const std::string& directory, const UserIdentity& who,
                         std::string& why);
// Reads directory/.ckpt_vip.dat back as the user: only a regular file, opened without
// following a final link, of at most MAX_FILE bytes. 0 with text, or -1 with why.
int readFromUserDirectory(const std::string& directory, const UserIdentity& who, std::string& text,
                          std::string& why);

}  // namespace vipfile
