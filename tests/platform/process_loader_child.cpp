// Needs libquillark_test_loader_lib.so, which is not on the loader's search path unless the test adds
// its folder to LD_LIBRARY_PATH.
extern "C" int quillark_test_loader_value();

int main() { return quillark_test_loader_value() == 7 ? 0 : 1; }
