#pragma once

namespace tolvera {

// The inference engine's threads meet at a barrier after every step of a run, and OpenMP lets
// the early ones spin there for a long while before they sleep. On a machine where another
// program keeps a core busy, the spinning threads hold every core and the thread the rest wait
// for gets half of one: a Photo run took 12 s instead of 4.8 s beside one busy process. A
// thirtieth of the spin costs nothing measurable on an idle machine. The library reads the
// setting once, as it is loaded, before main(); so, unless the user set it (or a wait policy),
// the program sets it and starts itself again in the same process, with the same arguments,
// and then takes it out of its environment again. Called first in main(), before anything else
// is set up; if the program cannot be started again it goes on as it is.
void shortenThreadWaiting(char **argv);

} // namespace tolvera
