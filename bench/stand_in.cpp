// Stands in for an outside command and ends at once with status 0, reading
// nothing, so that only the cost of starting and awaiting a process remains.
int main() { return 0; }
