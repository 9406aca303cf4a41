// The library the module contract loads at run time: its answer comes from a library of its
// own (contract_module_dep), which must be found beside it.
#ifdef _WIN32
#define CONTRACT_EXPORT __declspec(dllexport)
#define CONTRACT_IMPORT __declspec(dllimport)
#else
#define CONTRACT_EXPORT __attribute__((visibility("default")))
#define CONTRACT_IMPORT
#endif

#ifdef CONTRACT_MODULE_DEP
extern "C" CONTRACT_EXPORT int contract_module_dep_part() { return 40; }
#else
extern "C" CONTRACT_IMPORT int contract_module_dep_part();
extern "C" CONTRACT_EXPORT int contract_module_answer() { return contract_module_dep_part() + 2; }
#endif
