// Prints the session token of a fresh client browser, so that a test can
// compare the tokens of many separately started processes.
#include "m2mobjects/m2mclientbrowser.h"

#include <cstdio>

int main()
{
    M2MClientBrowser browser;
    browser.generateNewToken();
    std::printf("%s\n", browser.getToken().c_str());
    return 0;
}
