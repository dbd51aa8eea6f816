// tavrel-demo: runs the client dialog.
#include "client/DemoApp.h"
#include "client/afx/AfxApp.h"

int main(int argc, char** argv)
{
    CDemoApp theApp;
    return afx::AfxWinMain(argc, argv);
}
