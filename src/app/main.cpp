#include <iostream>

int main(int argc, char* argv[]) {
    std::cout << "MODE: 0" << std::endl;
    std::cout << "argument count " << argc << std::endl;
    for (int i = 0; i < argc; ++i) std::cout << "argument " << i << " is " << argv[i] << std::endl;
    std::cout << "Ombrel.exe (build date:" << __DATE__ << ")" << std::endl;
    std::cout << "Usage: Ombrel params.xml file.omr" << std::endl;
    return 255;
}
