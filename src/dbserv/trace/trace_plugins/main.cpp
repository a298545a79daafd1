// Entry point of the STM trace plug-in process.
int main(int /*argc*/, char** /*argv*/)
{
    return 0;
}
