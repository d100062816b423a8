// The program's engine ends JavaScriptCore VMs of its own (script results are values of a context
// that goes with its last value). JavaScriptCore is built without RTTI, and its copies of
// libstdc++'s shared_ptr release code resolve to this program's instrumented ones: the sanitized
// runs must see the ending as what it is, under the same suppressions, or any loaded run that
// happens to end a VM fails. Exits 0 when every context has ended without a report.
#include <jsc/jsc.h>

#include <cstdio>
#include <memory>

int main() {
  // An instantiation of the control block's release code of our own, as the program has.
  auto kept = std::make_shared<int>(1);
  std::shared_ptr<int> copy = kept;
  copy.reset();
  for (int i = 0; i < 3; ++i) {
    JSCContext* context = jsc_context_new();
    JSCValue* value = jsc_context_evaluate(context, "[1, 2, 3].map(x => ({x})).length", -1);
    const int length = jsc_value_to_int32(value);
    g_object_unref(value);
    g_object_unref(context);
    if (length != 3) return 2;
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::puts("every script VM ended");
  return *kept - 1;
}
