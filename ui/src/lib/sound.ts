// Where the stores ask for a sound effect; the sound engine plugs itself in here.
let player: (name: string) => void = () => {};
export function setSoundPlayer(p: (name: string) => void) {
  player = p;
}
export function playSound(name: string) {
  player(name);
}
