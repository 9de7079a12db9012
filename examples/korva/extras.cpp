// A library of korva 2.0's that the broken build of korva 2.0 needs: the demo
// of a new version that cannot run on the machine leaves it out of the update,
// and the loader refuses to start that korva (exit status 127).
extern "C" const char *korvaExtrasVersion()
{
    return "2.0";
}
