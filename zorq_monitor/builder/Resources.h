#pragma once
// The "resources" statement of a step and the builder's resource inputs, both ways: one input
// per configured consumable resource, composed into "name(value) " items, and a statement read
// back into the inputs. The memory resources take a number and a unit ("512 mb" gives 512mb).
#include <functional>
#include <string>
#include <vector>

// A refused input: the message (catalogue set 33, number) with the resource named.
struct ResourceRefusal {
  int number = 0;
  std::string text;
};

// The statement of the inputs (values[i] for names[i], a trailing "*" of a name ignored);
// false with the refusal when an input is not acceptable. cpus_check is the configuration's
// consumable CPU check (ConsumableCpus must then be above 0).
bool zqb_compose_resources(const std::vector<std::string>& names, const std::vector<std::string>& values,
                           int cpus_check, std::string& out, ResourceRefusal& refusal);

// Reads a statement into values (one per configured name, found by name without regard to
// case); 0 when read, -1 when refused. Every message goes to report (set 33 number, text).
int zqb_read_resources(const std::string& text, const std::vector<std::string>& names, int cpus_check,
                       std::vector<std::string>& values,
                       const std::function<void(int, const std::string&)>& report);
