// A library at the product's place that lacks the checkpoint entry point.
extern "C" void* vesk_execute() { return nullptr; }
