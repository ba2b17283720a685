// A DLL that a slot library imports: the driver's loader rule decides whether
// it may come from the current directory or PATH.
extern "C" __declspec(dllexport) int TarnDepProbe()
{
    return 1;
}
