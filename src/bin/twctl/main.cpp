// twctl entry point; the frame lives in frame.cpp.
int twctl_main(int argc, char** argv);
int main(int argc, char** argv) { return twctl_main(argc, argv); }
