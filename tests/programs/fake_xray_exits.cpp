// Proxy-core stand-in that fails at once, as the core does on a bad
// configuration or a taken listener port.
int main() { return 1; }
