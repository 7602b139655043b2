// A shared library the loader test child needs; the test runs that child without it.
extern "C" int quillark_test_loader_value() { return 7; }
