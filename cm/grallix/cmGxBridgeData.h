#pragma once
// Reading one field of a bridge handle (lib/model/GxBridge.h) into our types: 0 on success,
// else the bridge's code with the value left as it was.
#include <cstdlib>

#include "lib/model/GxBridge.h"
#include "lib/model/Grallix.h"

namespace gxbridge {

// One text field; a null text is the empty string. The text is the caller's on every path.
inline int getText(rm_element_t* h, int spec, string& out) {
  char* p = nullptr;
  const int rc = rm_get_data_p(h, spec, &p);
  if (rc == 0) out = p ? p : "";
  free(p);
  return rc;
}

inline int getInt(rm_element_t* h, int spec, int& out) { return rm_get_data_p(h, spec, &out); }

inline int getByte(rm_element_t* h, int spec, int& out) {
  unsigned char b = 0;
  const int rc = rm_get_data_p(h, spec, &b);
  if (rc == 0) out = b;
  return rc;
}

inline int getSize(rm_element_t* h, int spec, Size3D& out) {
  int v[3] = {0, 0, 0};
  const int rc = rm_get_data_p(h, spec, v);
  if (rc == 0) out = Size3D(v[0], v[1], v[2]);
  return rc;
}

// A sub-handle; a success that hands out none is a failure (1), never a null to follow.
inline int getHandle(rm_element_t* h, int spec, rm_element_t*& out) {
  out = nullptr;
  const int rc = rm_get_data_p(h, spec, &out);
  return rc == 0 && out == nullptr ? 1 : rc;
}

}  // namespace gxbridge
