#pragma once
// Writes state files for the bridge simulator: a machine of X×Y×Z BPs, each with one switch
// per dimension joined to it both ways, and cables between switches as a test chooses
// (rings along every line by default). Texts of the format are in docs/grallix.md.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

class GxSimFixture {
 public:
  // Ports: a switch's 0 goes to its BP, 1 comes from it, 2 and 4 send cables, 3 and 5 take
  // them; a BP's end of a wire is its port 6.
  static constexpr int kToBP = 0, kFromBP = 1, kBPPort = 6;

  GxSimFixture(int x, int y, int z) : X(x), Y(y), Z(z) {
    for (int k = 0; k < z; ++k)
      for (int j = 0; j < y; ++j)
        for (int i = 0; i < x; ++i) bpLines.push_back(bpLine(i, j, k, ""));
  }

  static std::string bpId(int x, int y, int z) {
    return "R" + std::to_string(x) + std::to_string(y) + std::to_string(z);
  }
  static std::string switchId(int dim, const std::string& bp) {
    return std::string("S") + "XYZ"[dim] + "_" + bp;
  }
  // The BP at (x, y, z) with the extra words of its line ("state 1 count 15 ...").
  void bp(int x, int y, int z, const std::string& extra) {
    bpLines[x + X * (y + Y * z)] = bpLine(x, y, z, extra);
  }

  // One cable from the switch of dimension dim of BP a to that of BP b.
  void cable(int dim, const std::string& a, const std::string& b) {
    int& outs = outPorts[switchId(dim, a)];
    int& ins = inPorts[switchId(dim, b)];
    const int from = 2 + 2 * outs++, to = 3 + 2 * ins++;
    std::ostringstream w;
    w << "wire C" << "XYZ"[dim] << "_" << a << "_" << b << "_" << from << " from "
      << switchId(dim, a) << " " << from << " to " << switchId(dim, b) << " " << to;
    cables.push_back(w.str());
  }

  // Cables along every line of dimension dim, in the order of positions given (a ring: the
  // last position is cabled back to the first). An empty order is 0, 1, ..., n - 1.
  void ring(int dim, std::vector<int> order = {}, bool closed = true) {
    const int n = dim == 0 ? X : dim == 1 ? Y : Z;
    if (order.empty())
      for (int i = 0; i < n; ++i) order.push_back(i);
    if (n < 2) return;
    forEachLine(dim, [&](int a, int b) {
      for (int i = 0; i + 1 < n || (closed && i < n); ++i)
        cable(dim, at(dim, order[i], a, b), at(dim, order[(i + 1) % n], a, b));
    });
  }

  // The split cabling of X: a ring along order, and cables both ways between the pairs that
  // the cable order folds together (positions 0 and 1, then i and n + 1 - i for i from 2
  // to n / 2).
  void pairedRing(int dim, const std::vector<int>& order) {
    const int n = static_cast<int>(order.size());
    ring(dim, order);
    forEachLine(dim, [&](int a, int b) {
      if (n >= 2) cable(dim, at(dim, order[1], a, b), at(dim, order[0], a, b));
      for (int i = 2; i <= n / 2; ++i) {
        cable(dim, at(dim, order[i], a, b), at(dim, order[n + 1 - i], a, b));
        cable(dim, at(dim, order[n + 1 - i], a, b), at(dim, order[i], a, b));
      }
    });
  }

  // Every dimension cabled as a plain ring along increasing positions.
  static GxSimFixture torus(int x, int y, int z) {
    GxSimFixture f(x, y, z);
    for (int d = 0; d < 3; ++d) f.ring(d);
    return f;
  }

  std::string text() const {
    std::ostringstream out;
    out << "machine size " << X << " " << Y << " " << Z << "\n";
    out << "machine bpsize " << bpSize[0] << " " << bpSize[1] << " " << bpSize[2] << "\n";
    for (const std::string& l : header) out << l << "\n";
    for (const std::string& l : bpLines) out << l << "\n";
    for (const std::string& l : nodeLines) out << l << "\n";
    for (int k = 0; k < Z; ++k)
      for (int j = 0; j < Y; ++j)
        for (int i = 0; i < X; ++i) {
          const std::string b = bpId(i, j, k);
          for (int d = 0; d < 3; ++d) {
            const std::string s = switchId(d, b);
            out << "switch " << s << " bp " << b << " dim " << d << "\n";
            out << "wire W" << "XYZ"[d] << "_" << b << "_in from " << b << " " << kBPPort
                << " to " << s << " " << kFromBP << "\n";
            out << "wire W" << "XYZ"[d] << "_" << b << "_out from " << s << " " << kToBP
                << " to " << b << " " << kBPPort << "\n";
          }
        }
    for (const std::string& l : cables) out << l << "\n";
    for (const std::string& l : extra) out << l << "\n";
    return out.str();
  }

  bool write(const std::string& path) const {
    std::ofstream f(path, std::ios::trunc);
    f << text();
    return static_cast<bool>(f);
  }

  int X, Y, Z;
  int bpSize[3] = {8, 8, 8};
  std::vector<std::string> header;     // machine lines after the sizes
  std::vector<std::string> bpLines;    // by location index
  std::vector<std::string> nodeLines;  // node card and I/O node lines
  std::vector<std::string> cables;
  std::vector<std::string> extra;      // lines at the end: more wires, faults, jobs

 private:
  std::string bpLine(int x, int y, int z, const std::string& more) const {
    std::ostringstream l;
    l << "bp " << bpId(x, y, z) << " " << x << " " << y << " " << z;
    if (!more.empty()) l << " " << more;
    return l.str();
  }
  std::string at(int dim, int pos, int a, int b) const {
    return dim == 0 ? bpId(pos, a, b) : dim == 1 ? bpId(a, pos, b) : bpId(a, b, pos);
  }
  template <class F>
  void forEachLine(int dim, F f) {
    const int na = dim == 0 ? Y : X, nb = dim == 2 ? Y : Z;
    for (int a = 0; a < na; ++a)
      for (int b = 0; b < nb; ++b) f(a, b);
  }

  std::map<std::string, int> outPorts, inPorts;
};
