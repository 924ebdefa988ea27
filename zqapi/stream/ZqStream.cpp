#include "lib/stream/ZqStream.h"

#include "lib/util/SimpleVector.h"

int ZqStream::route(GenericVector& vector) { return vector.route(*this); }
