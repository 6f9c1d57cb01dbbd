export interface SpinnerProps {
  size?: number;
  color?: string;
}

export function Spinner({ size = 23, color = '#eee' }: SpinnerProps) {
  return (
    <div className="loader" style={{ width: size, height: size }}>
      <div className="loader_circle" style={{ borderColor: color }} />
    </div>
  );
}
