/*
 * blink: the example experiment program for the ARM nodes.
 *
 * Reads config_experimentation.txt from its working directory, one device
 * per line (for example "led" or "button"), and blinks them: each cycle it
 * prints the switches it would make, every device on, then every device off,
 * half a second apart.
 *
 * Usage: out.bin [SECONDS]
 * SECONDS is the experiment's duration; the program runs one cycle a second
 * for that long, but never more than MAX_CYCLES cycles, so a demonstration
 * ends quickly whatever the experiment's length.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define CONFIG_FILE "config_experimentation.txt"
#define MAX_DEVICES 8
#define MAX_CYCLES 2

static void half_second(void)
{
    struct timespec half = {0, 500000000L};
    nanosleep(&half, NULL);
}

int main(int argc, char **argv)
{
    static char devices[MAX_DEVICES][512];
    int count = 0;
    long seconds = argc > 1 ? strtol(argv[1], NULL, 10) : MAX_CYCLES;
    long cycles = seconds < MAX_CYCLES ? seconds : MAX_CYCLES;

    FILE *config = fopen(CONFIG_FILE, "r");
    if (config == NULL) {
        perror("blink: " CONFIG_FILE);
        return 1;
    }
    while (count < MAX_DEVICES && fgets(devices[count], sizeof devices[count], config) != NULL) {
        devices[count][strcspn(devices[count], "\n")] = '\0';
        count++;
    }
    fclose(config);

    printf("blink: %d device(s), experiment of %ld s, %ld cycle(s)\n", count, seconds, cycles);
    for (long cycle = 1; cycle <= cycles; cycle++) {
        for (int i = 0; i < count; i++)
            printf("blink: cycle %ld: %s on\n", cycle, devices[i]);
        fflush(stdout);
        half_second();
        for (int i = 0; i < count; i++)
            printf("blink: cycle %ld: %s off\n", cycle, devices[i]);
        fflush(stdout);
        half_second();
    }
    printf("blink: done\n");
    return 0;
}
